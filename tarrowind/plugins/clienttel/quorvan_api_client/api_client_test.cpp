#include <gtest/gtest.h>
#include "tarrowind/plugins/clienttel/quorvan_api_client/client.h"
TEST(Build, Links) {}
