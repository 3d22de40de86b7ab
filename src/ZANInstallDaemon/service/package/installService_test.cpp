#include "service/package/installService.h"

#include <gtest/gtest.h>

#include <string>

#include "service/testing/fakeEnv.h"

namespace zan::service {
namespace {

using testing::FakeEnv;
using testing::Journal;
using testing::Reply;

}  // namespace
}  // namespace zan::service
