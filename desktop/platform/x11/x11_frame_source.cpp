#include "desktop/platform/x11/x11_frame_source.hpp"

#include "desktop/platform/x11/x11_frame_stream.hpp"
#include "desktop/platform/x11/x11_monitors.hpp"
#include "desktop/texts.hpp"

namespace larkspire::desktop::x11 {

X11FrameSource::X11FrameSource(std::string display, std::shared_ptr<Clock> clock)
    : display_(std::move(display)),
      clock_(std::move(clock)),
      queries_(std::make_shared<Connection>(display_, clock_)),
      helper_(std::make_shared<SerialQueue>("lk-x11-source")) {}

void X11FrameSource::shareableDisplays(std::function<void(kit::Result<std::vector<DisplayId>>)> done) {
  helper_->async([queries = queries_, done = std::move(done)] {
    auto ids = queries->with([](Handle& h) {
      std::vector<DisplayId> out;
      for (const DisplayInfo& d : listMonitors(h.c, h.screen, h.ext.randrMonitors)) out.push_back(d.id);
      return out;
    });
    if (ids) done(std::move(*ids));
    else done(kit::fail(say(Text::windowSystemUnreachable)));
  });
}

kit::Result<std::unique_ptr<FrameStream>> X11FrameSource::createStream(const StreamConfig& config,
                                                                       std::weak_ptr<StreamOutput> output,
                                                                       std::shared_ptr<SerialQueue> queue) {
  if (config.width < 2 || config.height < 2) return kit::fail(say(Text::displayInvalidSize));
  return std::unique_ptr<FrameStream>(
      std::make_unique<X11FrameStream>(display_, config, std::move(output), std::move(queue), helper_, clock_));
}

}  // namespace larkspire::desktop::x11
