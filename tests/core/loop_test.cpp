// The frame loop on the manual clock (filled below).
#include "tests/core/host_fixture.h"

#include <gtest/gtest.h>
