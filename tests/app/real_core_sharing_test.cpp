// The application starting and stopping the real core library in process, checked from
// outside with curl: the server answers on the chosen port while sharing runs and is
// gone after the stop; a port that another process holds is a failed start.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QElapsedTimer>

#include "app/real_core_api.hpp"
#include "app_fixture.hpp"

namespace quorvel::test {
namespace {

// A port nobody listens on right now, on the loopback address.
int freePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  close(fd);
  return ntohs(a.sin_port);
}

// A listener of this process on 127.0.0.1:port, as another program holding the port.
struct PortHolder {
  int fd = -1;
  explicit PortHolder(int port) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0) {
      close(fd);
      fd = -1;
    }
  }
  ~PortHolder() {
    if (fd >= 0) close(fd);
  }
};

std::string httpCode(int port) {
  return AppTest::output("curl -s -o /dev/null -m 2 -w '%{http_code}' http://127.0.0.1:" + std::to_string(port) + "/");
}

class RealCoreSharing : public AppTest {
 protected:
  void SetUp() override {
    // No log file of the core outside the test's own directories.
    setenv("LK_TUNNEL_LOG", "", 1);
    port_ = freePort();
    SessionOptions o;
    o.profile.insert(o.profile.end(), {"lan=false", "port=" + std::to_string(port_)});
    startSession(o);
  }
  void TearDown() override {
    realCore_.stop();
    AppTest::TearDown();
  }
  int port_ = 0;
  RealCoreApi realCore_;
};

TEST_F(RealCoreSharing, StartServesThePortAndStopClosesIt) {
  QUORVEL_REQUIRE_SESSION();
  AppDelegate& d = launch(nullptr, nullptr, &realCore_);
  QElapsedTimer clock;
  clock.start();
  d.startButton->click();
  ASSERT_TRUE(waitFor([&] { return d.running && !d.busy; }, 20000)) << d.connectionStatus->text().toStdString();
  EXPECT_EQ(httpCode(port_), "200");
  EXPECT_LT(clock.elapsed(), 10000);  // a start that hangs on no time-out of its own
  EXPECT_EQ(d.serverStatus->text(), "Sharing is running");
  EXPECT_EQ(d.startButton->text(), "Stop sharing");
  EXPECT_EQ(d.addressLabel->text().split('\n').first(), "This computer: http://127.0.0.1:" + QString::number(port_));
  d.pollStatus();
  EXPECT_EQ(d.connectionStatus->text(), "Waiting for a browser or fMP4 player");

  d.startButton->click();
  ASSERT_TRUE(waitFor([&] { return !d.running && !d.busy; }, 20000));
  EXPECT_EQ(httpCode(port_), "000");  // curl could not connect
  EXPECT_EQ(d.serverStatus->text(), "Sharing is stopped");
  EXPECT_TRUE(d.startButton->isEnabled());
  EXPECT_EQ(d.startButton->text(), "Start sharing");
  EXPECT_EQ(engine_->calls().back(), "engine.stopSharing");
}

TEST_F(RealCoreSharing, APortHeldByAnotherProgramIsAFailedStartWithTheCoresText) {
  QUORVEL_REQUIRE_SESSION();
  PortHolder holder(port_);
  ASSERT_GE(holder.fd, 0);
  AppDelegate& d = launch(nullptr, nullptr, &realCore_);
  d.startButton->click();
  ASSERT_TRUE(waitFor([&] { return !d.busy && d.serverStatus->text() == "Startup failed"; }, 20000));
  EXPECT_FALSE(d.running);
  // The core's own text, shown as it came (Chinese in an English window).
  EXPECT_TRUE(d.connectionStatus->text().startsWith(QString::fromUtf8("无法监听端口 ") + QString::number(port_)))
      << d.connectionStatus->text().toStdString();
  EXPECT_EQ(beeps_, 1);
  // The engine's sharing is off again.
  EXPECT_EQ(engine_->calls().back(), "engine.stopSharing");
  EXPECT_TRUE(d.startButton->isEnabled());
  EXPECT_EQ(d.startButton->text(), "Start sharing");
}

}  // namespace
}  // namespace quorvel::test
