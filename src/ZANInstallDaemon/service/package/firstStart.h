// What the installer leaves for the installed system's first start, and the language files it
// serves meanwhile.
#pragma once

#include <string>

#include "service/machine/env.h"
#include "utils/utils/error.h"

namespace zan::service {

// The language file for a code: "/www/lang/<code>/lang.lang" below `langRoot`, or the English
// file when the code holds "/" or a NUL byte, is "..", or has no file.
std::string LanguageFile(Env& env, const std::string& langRoot, const std::string& code);

// The three marker files of the installed system's first start below `coreDir`: .autoInstall
// (when `autoInstall`), etc/base/.systemlang holding `lang` (a failure ignored), .eraseAcl.
Status WriteFirstStartMarkers(Env& env, const std::string& coreDir, bool autoInstall,
                              const std::string& lang);

}  // namespace zan::service
