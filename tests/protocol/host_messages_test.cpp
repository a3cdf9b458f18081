#include <gtest/gtest.h>

#include "protocol.hpp"
#include "send_queue.hpp"

using namespace lk;
using kit::json::Json;

namespace {
const Json status = Json::parse(R"({"ready":true,"capture":false,"mediaTimings":{"resyncPending":0,"a":1}})");
const char* status_text = R"({"capture":false,"mediaTimings":{"a":1,"resyncPending":0},"ready":true})";
}  // namespace

TEST(HostMessages, AreCompactWithMembersInByteOrder) {
  const MediaFormat formats[] = {MediaFormat::hevc_fmp4, MediaFormat::jpeg};
  const Json identity = {{"sessionId", "s"}, {"hostInstance", "h"}, {"clipboard", {{"write", true}, {"read", true}}}};
  EXPECT_EQ(hello_message(status, formats, identity),
            std::string(R"({"formats":["hevc-fmp4","jpeg"],"identity":{"clipboard":{"read":true,"write":true},)"
                        R"("hostInstance":"h","sessionId":"s"},"status":)") +
                status_text + R"(,"type":"hello"})");
  EXPECT_EQ(stream_message(MediaFormat::jpeg), R"({"format":"jpeg","type":"stream"})");
  EXPECT_EQ(waiting_message(status), std::string(R"({"status":)") + status_text + R"(,"type":"waiting"})");
  EXPECT_EQ(video_wait_message(status), std::string(R"({"status":)") + status_text + R"(,"type":"video_wait"})");
  EXPECT_EQ(frame_end_message(), R"({"type":"frame_end"})");
  EXPECT_EQ(input_error_message(), R"({"message":"请先启用控制","type":"input_error"})");
  EXPECT_EQ(error_message("已被新的连接取代"), R"({"message":"已被新的连接取代","type":"error"})");

  const Json header = Json::parse(
      R"({"reset":true,"codec":"hvc1.1.6.L93.B0","width":1920,"height":1080,"fps":30,"bitrate":8000000,"hardware":true})");
  EXPECT_EQ(video_message(1, header),
            R"({"bitrate":8000000,"codec":"hvc1.1.6.L93.B0","fps":30,"generation":1,"hardware":true,)"
            R"("height":1080,"reset":true,"type":"video","width":1920})");
}

TEST(HostMessages, StatusCarriesTheQueueTimingsInPlaceOfAnyOld) {
  Json with_old = status;
  with_old["transportTimings"] = "stale";
  QueueTimings t{250, 3000500, 10, 1, 123456};
  EXPECT_EQ(status_message(with_old, t.to_json(), std::nullopt, 1700000000123),
            R"({"clientTime":null,"serverTime":1700000000123,"status":{"capture":false,)"
            R"("mediaTimings":{"a":1,"resyncPending":0},"ready":true,"transportTimings":{"maxWriteMs":3000.5,)"
            R"("queuedBytes":10,"queuedMessages":1,"sentBytes":123456,"writeMs":0.25}},"type":"status"})");
  EXPECT_EQ(status_message(Json::array({1}), t.to_json(), 9007199254740991ULL, 0),
            R"({"clientTime":9007199254740991,"serverTime":0,"status":[1],"type":"status"})");
}

TEST(HostMessages, EveryControlCombination) {
  namespace c = control_text;
  EXPECT_EQ(control_message(true), R"({"enabled":true,"type":"control"})");
  EXPECT_EQ(control_message(false), R"({"enabled":false,"type":"control"})");
  EXPECT_EQ(control_message(false, std::nullopt, c::wait_first_frame),
            R"({"enabled":false,"error":"请先等待第一帧画面","type":"control"})");
  EXPECT_EQ(control_message(false, std::nullopt, "共享已停止"),
            R"({"enabled":false,"error":"共享已停止","type":"control"})");
  EXPECT_EQ(control_message(false, c::video_resync), R"({"enabled":false,"reason":"video-resync","type":"control"})");
  EXPECT_EQ(control_message(false, c::host_control_disabled),
            R"({"enabled":false,"reason":"host-control-disabled","type":"control"})");
  EXPECT_EQ(video_lease_expired_message(),
            R"({"enabled":false,"error":"视频未继续显示，已停止控制","reason":"video-lease-expired","type":"control"})");
}

TEST(HostMessages, ServerTimeIsWholeMillisecondsAndNeverBeforeTheEpoch) {
  using namespace std::chrono;
  EXPECT_EQ(server_time_ms(system_clock::time_point(microseconds(1234567))), 1234u);
  EXPECT_EQ(server_time_ms(system_clock::time_point(milliseconds(-5))), 0u);
  EXPECT_GT(server_time_ms(system_clock::now()), 1'600'000'000'000u);
}
