#include "service/package/firstStart.h"

#include "utils/utils/text.h"
#include "utils/utils/utils.h"

namespace zan::service {

namespace {
constexpr const char* kLangFileName = "lang.lang";
constexpr const char* kDefaultLang = "en-us";
constexpr const char* kAutoInstallMarker = ".autoInstall";
constexpr const char* kSystemLangMarker = "etc/base/.systemlang";
constexpr const char* kEraseAclMarker = ".eraseAcl";
constexpr mode_t kMarkerMode = 0666;
}  // namespace

std::string LanguageFile(Env& env, const std::string& langRoot, const std::string& code) {
  const std::string fallback = langRoot + "/" + kDefaultLang + "/" + kLangFileName;
  // A NUL byte would cut the path short at the system call, so such a code has no file.
  if (utils::Contains(code, "/") || code == ".." || !utils::SafeForSystem(code)) return fallback;
  std::string path = langRoot + "/" + code + "/" + kLangFileName;
  return env.Exists(path) ? path : fallback;
}

Status WriteFirstStartMarkers(Env& env, const std::string& coreDir, bool autoInstall,
                              const std::string& lang) {
  if (autoInstall) {
    if (auto made = env.WriteFile(coreDir + "/" + kAutoInstallMarker, "", kMarkerMode); !made) {
      return made;
    }
  }
  // The installed system has a default.
  (void)env.WriteFile(coreDir + "/" + kSystemLangMarker, lang, kMarkerMode);
  return env.WriteFile(coreDir + "/" + kEraseAclMarker, "", kMarkerMode);
}

}  // namespace zan::service
