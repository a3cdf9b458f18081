// The program's entry behind main(): the application object, the delegate, the main
// loop, and the termination steps once the loop ends. Returns the exit status.
#pragma once

#include "app/app_delegate.hpp"

namespace quorvel {

int runApplication(int& argc, char** argv, AppServices services);

}  // namespace quorvel
