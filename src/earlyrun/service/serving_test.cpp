#include "earlyrun/service/serving.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>

#include "utils/utils/process.h"

namespace earlyrun::service {
namespace {

// A name of this test's own, so that no daemon's lock and no other test run is touched. Descriptor
// 3 is where a successor finds a handed-over lock: a lock of this process there would make every
// later claim a successor's, so it is taken by something else first.
std::string OwnName() {
  if (::fcntl(kHandedLockFd, F_GETFD) < 0) {
    const int null = ::open("/dev/null", O_RDONLY);
    if (null != kHandedLockFd && null >= 0) {
      ::dup2(null, kHandedLockFd);
      ::close(null);
    }
  }
  std::random_device rd;
  return "ZANInstallDaemon.test." + std::to_string(::getpid()) + "." + std::to_string(rd());
}

TEST(ClaimServing, TheFirstClaimServesAndEveryLaterOneIsRefused) {
  const std::string name = OwnName();
  const ServingClaim first = ClaimServing(name);
  EXPECT_TRUE(first.serve);
  EXPECT_EQ(first.refusal, "");
  for (int i = 0; i < 2; ++i) {
    const ServingClaim again = ClaimServing(name);
    EXPECT_FALSE(again.serve);
    EXPECT_EQ(again.refusal,
              "another installer daemon is serving; this start changes nothing and ends");
  }
  // Another name is another lock.
  EXPECT_TRUE(ClaimServing(OwnName()).serve);
}

TEST(ClaimServing, ALockHeldByAnotherProcessRefusesTooAndIsFreedWhenItEnds) {
  const std::string name = OwnName();
  // A child holds the lock until the test lets it go.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  int held[2];
  ASSERT_EQ(::pipe(held), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(go[1]);
    const bool serve = ClaimServing(name).serve;
    const char c = serve ? 'y' : 'n';
    (void)::write(held[1], &c, 1);
    char wait = 0;
    (void)::read(go[0], &wait, 1);
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(held[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  EXPECT_FALSE(ClaimServing(name).serve);
  ::close(go[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(ClaimServing(name).serve);
  ::close(go[0]);
  ::close(held[0]);
  ::close(held[1]);
}

TEST(ClaimServing, ADescriptorThreeThatIsNotTheLockMakesNoSuccessor) {
  // Whatever a careless parent left at descriptor 3 (here: the lock of another name) is not
  // taken for a handed-over lock.
  const std::string name = OwnName();
  ASSERT_TRUE(ClaimServing(name).serve);
  const int saved = ::dup(kHandedLockFd);
  ::close(kHandedLockFd);
  const std::string other = OwnName() + ".other";
  ::close(kHandedLockFd);
  ASSERT_TRUE(ClaimServing(other).serve);
  ASSERT_EQ(::fcntl(kHandedLockFd, F_GETFD), FD_CLOEXEC);  // the other lock sits at 3
  const ServingClaim again = ClaimServing(name);
  EXPECT_FALSE(again.serve);
  EXPECT_EQ(again.refusal,
            "another installer daemon is serving; this start changes nothing and ends");
  ::dup2(saved, kHandedLockFd);
  ::close(saved);
}

TEST(HandOver, ASuccessorThatNeverConfirmsLeavesThisProcessServing) {
  ASSERT_TRUE(ClaimServing(OwnName()).serve);
  const struct {
    std::string name, line, error;
  } cases[] = {
      {"ends at once", "exit 0", "the new daemon ended before it took over"},
      {"closes the pipe", "exec 5>&-; sleep 5", "the new daemon ended before it took over"},
      {"stays silent", "sleep 5", "the new daemon did not take over within 1 s"},
  };
  for (const auto& c : cases) {
    auto handed = HandOver(c.line, "/", std::chrono::seconds(1));
    ASSERT_FALSE(handed) << c.name;
    EXPECT_EQ(handed.error().message(), c.error) << c.name;
  }
}

TEST(ShellWord, QuotesEveryTextAsOneWord) {
  const struct {
    std::string text, word;
  } cases[] = {
      {"/www/installDaemon/installDaemon", "'/www/installDaemon/installDaemon'"},
      {"/a b/$(x)", "'/a b/$(x)'"},
      {"/it's", "'/it'\\''s'"},
      {"", "''"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShellWord(c.text), c.word) << c.text;
    auto echoed = zan::utils::RunCommand("bash", {"-c", "printf %s " + ShellWord(c.text)});
    ASSERT_TRUE(echoed) << c.text;
    EXPECT_EQ(*echoed, c.text);
  }
}

}  // namespace
}  // namespace earlyrun::service
