// Development builds only: FEEDBACK_TEST_DRIVER names a JSON file of steps that drive each
// composer window the helper shows (typing, clicks, reading texts), for end-to-end tests of the
// real process. Release builds compile this to nothing.
#pragma once

void installTestDriverFromEnvironment();
