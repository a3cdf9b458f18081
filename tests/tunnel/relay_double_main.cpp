// signaling-relay-double: the signaling relay stand-in as a program, for tests outside ctest.
//   relay-double [--port N] [--script FILE] [--cert PEM --key PEM] [--www DIR] [--record FILE]
// Prints "listening PORT" once it accepts connections; ends on SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "relay_double.hpp"

int main(int argc, char** argv) {
  relay_double::Options o;
  try {
    for (int i = 1; i + 1 < argc; i += 2) {
      std::string k = argv[i], v = argv[i + 1];
      if (k == "--port") {
        o.port = static_cast<std::uint16_t>(std::stoi(v));
      } else if (k == "--script") {
        std::ifstream in(v);
        std::stringstream s;
        s << in.rdbuf();
        o.script = relay_double::script_from_json(kit::json::parse(s.str()));
      } else if (k == "--cert") {
        o.cert_file = v;
      } else if (k == "--key") {
        o.key_file = v;
      } else if (k == "--www") {
        o.www_dir = v;
      } else if (k == "--record") {
        o.record_file = v;
      } else {
        std::cerr << "relay-double: unknown option " << k << "\n";
        return 2;
      }
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before the server's thread starts
    relay_double::RelayDouble relay(std::move(o));
    std::printf("listening %u\n", relay.port());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
  } catch (const std::exception& e) {
    std::cerr << "relay-double: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
