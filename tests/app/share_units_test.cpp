// The rules behind sharing that need no window: the share link,
// the private address list, the password rules, the configuration text and the start
// gate that termination uses.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <chrono>
#include <deque>
#include <thread>

#include <gtest/gtest.h>

#include "app/core_start_gate.hpp"
#include "app/host_config_text.hpp"
#include "app/password_rules.hpp"
#include "app/private_addresses.hpp"
#include "app/share_link.hpp"

namespace quorvel {
namespace {

QJsonObject readyStatus(const QString& code, const QString& link) {
  return QJsonObject{{"phase", "Ready"}, {"error", ""}, {"deviceId", code}, {"publicUrl", link}};
}

TEST(ShareLink, OnlyAVerifiedLinkOfTheExactShape) {
  struct Case {
    const char* name;
    QJsonObject frp;
    bool accepted;
  };
  const QString six = "https://relay.example.net/p2p/123456/";
  QJsonObject noError = readyStatus("123456", six);
  noError.remove("error");
  QJsonObject starting = readyStatus("123456", six);
  starting["phase"] = "Registering";
  QJsonObject failed = readyStatus("123456", six);
  failed["error"] = "lease expired";
  QJsonObject numericCode = readyStatus("123456", six);
  numericCode["deviceId"] = 123456;
  QJsonObject badErrorType = readyStatus("123456", six);
  badErrorType["error"] = 5;  // not a text: counts as absent
  const std::vector<Case> cases = {
      {"six digits", readyStatus("123456", six), true},
      {"eight digits", readyStatus("12345678", "https://r.example:8443/base/p2p/12345678/"), true},
      {"error absent", noError, true},
      {"error of another type", badErrorType, true},
      {"no final slash", readyStatus("123456", "https://relay.example.net/p2p/123456"), false},
      {"http", readyStatus("123456", "http://relay.example.net/p2p/123456/"), false},
      {"empty query", readyStatus("123456", "https://relay.example.net/p2p/123456/?"), false},
      {"query", readyStatus("123456", "https://relay.example.net/p2p/123456/?a=1"), false},
      {"empty fragment", readyStatus("123456", "https://relay.example.net/p2p/123456/#"), false},
      {"user name", readyStatus("123456", "https://eve@relay.example.net/p2p/123456/"), false},
      {"user and password", readyStatus("123456", "https://eve:pw@relay.example.net/p2p/123456/"), false},
      {"no host", readyStatus("123456", "https:///p2p/123456/"), false},
      {"five digits", readyStatus("12345", "https://relay.example.net/p2p/12345/"), false},
      {"seven digits", readyStatus("1234567", "https://relay.example.net/p2p/1234567/"), false},
      {"non-numeric code", readyStatus("12a456", "https://relay.example.net/p2p/12a456/"), false},
      {"full-width digits", readyStatus("１２３４５６", "https://relay.example.net/p2p/１２３４５６/"), false},
      {"code of another device", readyStatus("123456", "https://relay.example.net/p2p/654321/"), false},
      {"code not a text", numericCode, false},
      {"not a URL", readyStatus("123456", "https://relay example/p2p/123456/"), false},
      {"phase not Ready", starting, false},
      {"error with phase Ready", failed, false},
      {"no phase", QJsonObject{{"deviceId", "123456"}, {"publicUrl", six}}, false},
  };
  for (const auto& c : cases) {
    const auto link = shareLinkFromStatus(c.frp);
    EXPECT_EQ(link.has_value(), c.accepted) << c.name;
    if (c.accepted && link) {
      EXPECT_EQ(*link, c.frp.value("publicUrl").toString()) << c.name;
    }
  }
}

// An interface list of getifaddrs' shape.
struct FakeInterfaces {
  std::deque<sockaddr_in> addresses;
  std::deque<ifaddrs> entries;
  void add(const char* address, unsigned flags, int family = AF_INET) {
    sockaddr_in& a = addresses.emplace_back();
    a.sin_family = sa_family_t(family);
    inet_pton(AF_INET, address, &a.sin_addr);
    ifaddrs& e = entries.emplace_back();
    e.ifa_name = const_cast<char*>("eth");
    e.ifa_flags = flags;
    e.ifa_addr = reinterpret_cast<sockaddr*>(&a);
    if (entries.size() > 1) entries[entries.size() - 2].ifa_next = &e;
  }
  const ifaddrs* list() const { return entries.empty() ? nullptr : &entries.front(); }
};

TEST(PrivateAddresses, TheFourRangesOnceEachSortedAsText) {
  FakeInterfaces f;
  for (const char* a : {"192.168.1.5", "10.0.0.2", "100.100.1.1", "172.20.0.1", "169.254.1.1", "8.8.8.8",
                        "10.0.0.2", "100.128.0.1", "172.32.0.1", "100.63.255.255", "172.15.0.1"})
    f.add(a, IFF_UP);
  f.add("10.9.9.9", 0);                        // down
  f.add("10.8.8.8", IFF_UP | IFF_LOOPBACK);    // loopback
  f.add("10.7.7.7", IFF_UP, AF_INET6);         // not IPv4
  ifaddrs noAddress{};
  noAddress.ifa_flags = IFF_UP;
  f.entries.back().ifa_next = &noAddress;
  EXPECT_EQ(privateIPv4AddressesFrom(f.list()),
            (QStringList{"10.0.0.2", "100.100.1.1", "172.20.0.1", "192.168.1.5"}));

  FakeInterfaces order;
  order.add("10.0.0.9", IFF_UP);
  order.add("10.0.0.10", IFF_UP);
  EXPECT_EQ(privateIPv4AddressesFrom(order.list()), (QStringList{"10.0.0.10", "10.0.0.9"}));
  EXPECT_TRUE(privateIPv4AddressesFrom(nullptr).isEmpty());
}

TEST(PasswordRules, ScalarsBytesNulAndSurrogates) {
  const QString nul = QString("abc") + QChar(0) + "defg";
  const QString lone = QString("abcdef") + QChar(0xD800);
  const QString loneLow = QString(QChar(0xDC00)) + "abcdef";
  const QString emoji = QString::fromUtf8("😀😀😀😀😀😀");  // six scalars, 12 UTF-16 units
  const std::vector<std::pair<QString, bool>> cases = {
      {"abcde", false},
      {"abcdef", true},
      {QString::fromUtf8("六个汉字密码"), true},  // 18 bytes
      {QString::fromUtf8("😀😀😀😀😀"), false},   // ten UTF-16 units, five scalars
      {emoji, true},
      {QString(256, 'a'), true},
      {QString(257, 'a'), false},
      {QString(85, QChar(0x4E00)) + "a", true},   // 256 bytes
      {QString(85, QChar(0x4E00)) + "ab", false}, // 257 bytes
      {nul, false},
      {lone, false},
      {loneLow, false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(passwordMeetsRules(text), ok) << text.toStdString();
}

TEST(HostConfigText, OneObjectWithThePasswordEscaped) {
  const QString password = QString::fromUtf8("a\"b\\c\n\x01密码");
  const auto text = hostConfigText(QJsonObject{{"port", 9000}, {"lan", true}, {"fps", 30}}, password);
  ASSERT_TRUE(text);
  QJsonParseError error;
  const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(text->str()), &error);
  ASSERT_TRUE(doc.isObject()) << text->str() << " " << error.errorString().toStdString();
  const QJsonObject o = doc.object();
  EXPECT_EQ(o.size(), 4);
  EXPECT_EQ(o.value("password").toString(), password);
  EXPECT_EQ(o.value("port").toInt(), 9000);
  EXPECT_EQ(o.value("lan").toBool(), true);
  EXPECT_EQ(text->str().find(' '), std::string::npos) << "compact";

  const auto empty = hostConfigText(QJsonObject{}, "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->str(), R"({"password":""})");
}

TEST(CoreStartGate, CallsOffAStartNotBegunAndWaitsForOneUnderWay) {
  CoreStartGate notBegun;
  EXPECT_TRUE(notBegun.cancelAndWait(std::chrono::milliseconds(0)));
  EXPECT_FALSE(notBegun.begin());

  CoreStartGate underWay;
  ASSERT_TRUE(underWay.begin());
  std::thread start([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(underWay.cancelled());
    underWay.finish();
  });
  EXPECT_TRUE(underWay.cancelAndWait(std::chrono::seconds(5)));
  start.join();

  CoreStartGate hung;
  ASSERT_TRUE(hung.begin());
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(hung.cancelAndWait(std::chrono::milliseconds(50)));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(50));
}

}  // namespace
}  // namespace quorvel
