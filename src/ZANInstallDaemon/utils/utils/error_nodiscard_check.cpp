// Compiled by the unit tests with one DROP_* defined at a time: each must draw the compiler's
// unused-result warning, so that a failure result cannot be ignored without a visible cast.
// Built with none defined, it must compile without a word.
#include "utils/utils/error.h"

namespace {

struct Other {
  int code = 0;
};

zan::Status Checked() { return {}; }
zan::Result<int> Counted() { return 1; }
zan::Outcome<bool> Reported() { return {true, {}}; }
zan::Result<void, Other> Refused() { return zan::Fail(Other{1}); }

}  // namespace

int main() {
#if defined(DROP_STATUS)
  Checked();
#elif defined(DROP_RESULT)
  Counted();
#elif defined(DROP_OUTCOME)
  Reported();
#elif defined(DROP_OTHER_ERROR)
  Refused();
#endif
  (void)Checked();
  (void)Counted();
  (void)Reported();
  return Refused().error().code == 1 ? 0 : 1;
}
