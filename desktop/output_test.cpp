#include <gtest/gtest.h>
#include "desktop/output.hpp"
