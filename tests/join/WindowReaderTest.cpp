#include "join/WindowReader.h"

#include <gtest/gtest.h>
