#include "service/package/uploadSink.h"

namespace zan::service {

UploadSink::~UploadSink() {
  if (made_ != nullptr) made_->forget(*this);
}

std::shared_ptr<minGin::PartSink> MadeSinks::Give(std::shared_ptr<UploadSink> sink) {
  utils::MutexLock lock(mu_);
  sink->made_ = this;
  made_[identity(*sink)] = sink.get();
  return sink;
}

UploadSink* MadeSinks::Find(const void* held) {
  utils::MutexLock lock(mu_);
  const auto it = made_.find(held);
  return it == made_.end() ? nullptr : it->second;
}

void MadeSinks::forget(const UploadSink& sink) {
  utils::MutexLock lock(mu_);
  made_.erase(identity(sink));
}

}  // namespace zan::service
