// PondrelFeedbackHelper: everything happens in the host link.
#include "host/host.hpp"

#include "test_driver.hpp"

int main(int argc, char** argv) {
  installTestDriverFromEnvironment();
  FeedbackExternalHost::run(argc, argv);
}
