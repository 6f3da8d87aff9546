#pragma once
// The channels' host for tests of one channel without a whole sequence grabber: it keeps the
// channels as the sequence grabber does (each once, the audio ones counted) and hands out a
// grabber component of the test's choosing.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "recorder/capture/engine/sg_chan.h"

namespace capture::testing {

template <typename Component>
class ChannelHost : public SGChanHost {
 public:
  template <typename... Args>
  explicit ChannelHost(Args&&... args) : component(std::forward<Args>(args)...) {}
  Component component;
  std::vector<std::shared_ptr<SGChan>> chans;
  GrabberComponent* seqGrabComponent() override { return &component; }
  std::int32_t addChannel(const std::shared_ptr<SGChan>& c) override {
    if (std::find(chans.begin(), chans.end(), c) == chans.end()) chans.push_back(c);
    return 0;
  }
  std::size_t audioChannelsCount() const override {
    return std::count_if(chans.begin(), chans.end(), [](const auto& c) { return c->isAudioChannel(); });
  }
};

}  // namespace capture::testing
