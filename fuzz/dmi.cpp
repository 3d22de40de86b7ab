// The reader of dmidecode's text. Every record it keeps carries the three fields of its header.
#include "service/disk/dmi.h"

#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zan::service::DMI dmi = zan::service::NewDMI();
  if (!dmi.ParseDmidecode(zan::fuzz::Text(data, size))) return 0;
  for (const auto& [handle, records] : dmi.Data) {
    for (const auto& record : records) {
      ZAN_FUZZ_CHECK(
          record.contains("DMIType") && record.contains("DMISize") && record.contains("DMIName"),
          handle);
    }
  }
  (void)dmi.SearchByName("System Information");
  (void)dmi.GenericSearchBy("Manufacturer", "");
  return 0;
}
