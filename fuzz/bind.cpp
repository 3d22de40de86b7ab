// The lenient JSON binder of request bodies, into the records the handlers bind and into one
// record with a member of every kind the binder supports. A disk list that binds must survive
// being written out and bound again unchanged.
#include "utils/json/bind.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "handler/diskHandler.h"
#include "model/installModel.h"
#include "support.h"

namespace {

struct Inner {
  std::uint8_t Small = 0;
  std::vector<std::int16_t> Numbers;
};
template <class V, class D>
  requires std::is_same_v<std::remove_const_t<D>, Inner>
void VisitFields(V&& v, D& d) {
  v("small", d.Small);
  v("numbers", d.Numbers);
}

struct Everything {
  std::string Text;
  bool Flag = false;
  std::int8_t I8 = 0;
  std::uint64_t U64 = 0;
  float F = 0;
  double D = 0;
  zan::json::Json Raw;
  Inner Nested;
  std::optional<std::vector<Inner>> List;
  std::optional<std::string> Maybe;
};
template <class V, class D>
  requires std::is_same_v<std::remove_const_t<D>, Everything>
void VisitFields(V&& v, D& d) {
  v("text", d.Text);
  v("flag", d.Flag);
  v("i8", d.I8);
  v("Text", d.Maybe);  // a second member equal to "text" but for case
  v("u64", d.U64);
  v("f", d.F);
  v("d", d.D);
  v("raw", d.Raw);
  v("nested", d.Nested);
  v("list", d.List);
}

bool Same(const zan::model::DiskStatus& a, const zan::model::DiskStatus& b) {
  return a.Name == b.Name && a.Serial == b.Serial && a.Capacity == b.Capacity && a.Path == b.Path &&
         a.NeedPartition == b.NeedPartition && a.DetectedCoreSize == b.DetectedCoreSize &&
         a.Status == b.Status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using zan::json::BindJSON;
  const std::string_view text = zan::fuzz::Text(data, size);

  zan::model::DiskStatusList list;
  if (BindJSON(text, list) && list.DiskList) {
    const zan::json::Json written = list;
    zan::model::DiskStatusList again;
    const auto rebound = BindJSON(written.dump(), again);
    ZAN_FUZZ_CHECK(rebound && again.DiskList && again.DiskList->size() == list.DiskList->size(),
                   written.dump());
    for (std::size_t i = 0; i < list.DiskList->size(); ++i) {
      ZAN_FUZZ_CHECK(Same((*list.DiskList)[i], (*again.DiskList)[i]), written.dump());
    }
  }

  zan::handler::HealthRequest health;
  (void)BindJSON(text, health);
  zan::handler::ForceCoreSizeRequest force;
  (void)BindJSON(text, force);
  Everything every;
  if (const auto bound = BindJSON(text, every); !bound) {
    ZAN_FUZZ_CHECK(!bound.error().message().empty(), text);
  }
  return 0;
}
