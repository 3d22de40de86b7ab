// The properties of the text-function targets (zan_fuzz_text in CMakeLists.txt): each takes the
// input and the function's answer to it and calls Violated when a statement about every input
// fails. They may call the function again on inputs made from this one.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "service/disk/getDiskListFunc.h"
#include "service/machine/env.h"
#include "support.h"
#include "utils/utils/utils.h"

namespace zan::fuzz {

// The model name is a trimmed piece of one line of the input, before any clock suffix; it reads
// back from a cpuinfo line of its own, and the first "model name" line of a text decides.
inline void CpuModelHolds(const std::string& input, const std::string& model) {
  ZAN_FUZZ_CHECK(model.find_first_of("\n:@") == std::string::npos, model);
  ZAN_FUZZ_CHECK(utils::TrimSpace(model) == model, model);
  ZAN_FUZZ_CHECK(input.find(model) != std::string::npos, model);
  ZAN_FUZZ_CHECK(model.empty() || input.find("model name") != std::string::npos, model);
  ZAN_FUZZ_CHECK(
      utils::CpuModelFromText("model name\t: First CPU @ 1.00GHz\n" + input) == "First CPU", input);
  if (model.empty()) return;
  ZAN_FUZZ_CHECK(utils::CpuModelFromText("model name\t: " + model + "\n") == model, model);
  ZAN_FUZZ_CHECK(utils::CpuModelFromText(input + "\nmodel name\t: Later CPU") == model, model);
}

namespace detail {

// A device tree with two expanders, the second below the first, each with its product_id; made
// once per process, below the fuzzing run's temporary directory.
struct ExpanderTree {
  std::string first;   // an expander of 12 bays
  std::string second;  // an expander of 24 bays below it
};

inline void WriteProductId(const std::string& expander, const std::string& id,
                           const std::string& product) {
  const std::string dir = expander + "/sas_expander/expander-" + id;
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/product_id") << product << "\n";
}

inline const ExpanderTree& Expanders() {
  static const ExpanderTree tree = [] {
    const std::string host = MakeTempDir("expander") + "/devices/pci0000:00/host0/port-0:0";
    ExpanderTree t{host + "/expander-0:0", host + "/expander-0:0/port-0:0:1/expander-0:1"};
    WriteProductId(t.first, "0:0", "KX3030R000");
    WriteProductId(t.second, "0:1", "KX6060R000");
    return t;
  }();
  return tree;
}

}  // namespace detail

// Bay naming's expander rule over the real files of the tree below.
inline int MachineExpanderSort(const std::string& devicePath) {
  return service::ExpanderSort(service::MachineEnv(), devicePath);
}

// Every answer is a known bay count or -1, and -1 for a path without an expander element. Below
// the two expanders of a real tree, whatever the rest of the path holds, the last expander's
// product_id decides, as long as the rest names no expander of its own.
inline void ExpanderSortHolds(const std::string& input, int sort) {
  ZAN_FUZZ_CHECK(sort == -1 || sort == 12 || sort == 24, std::to_string(sort));
  const bool namesExpander = input.find("expander-") != std::string::npos;
  ZAN_FUZZ_CHECK(namesExpander || sort == -1, std::to_string(sort));
  const auto& tree = detail::Expanders();
  const int below = MachineExpanderSort(tree.second + "/" + input);
  const int belowFirst = MachineExpanderSort(tree.first + "/" + input);
  ZAN_FUZZ_CHECK(below == -1 || below == 12 || below == 24, std::to_string(below));
  if (namesExpander) return;
  ZAN_FUZZ_CHECK(below == 24, std::to_string(below));
  ZAN_FUZZ_CHECK(belowFirst == 12, std::to_string(belowFirst));
}

}  // namespace zan::fuzz
