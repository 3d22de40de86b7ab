// The /bootImage/ handler of the mobile boot mode.
#pragma once

#include "model/installModel.h"
#include "service/machine/env.h"
#include "utils/minGin/minGin.h"

namespace zan::handler {

class MobileHandler {
 public:
  explicit MobileHandler(service::Env& env) : env_(env) {}

  // Writes the auto-install marker: exactly the byte '1', mode 0644, truncating an old one.
  // (null, none), or (null, the open, write or close error, such as "open /www/autoInstall: no
  // such file or directory").
  minGin::HandlerResult SetAutoInstall(minGin::Context& c);

 private:
  service::Env& env_;
};

}  // namespace zan::handler
