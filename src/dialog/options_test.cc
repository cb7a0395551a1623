/*
 * Pins the usage listing to its exact bytes, so a change to an option's name, order, default or
 * help text must be repeated here.
 */
#include "dialog/options.h"

#include <gtest/gtest.h>

namespace dialog {
namespace {

TEST(UsageListingTest, ByteForByte) {
  // Options whose default is empty show no "(default ...)"; database, port and rfid end with
  // theirs in quotes. The help line is indented by four spaces and a tab.
  EXPECT_EQ(UsageListing(),
            "  -database string\n"
            "    \tdatabase name. (default \"deskfleet\")\n"
            "  -key string\n"
            "    \tcloud migration key. (Required)\n"
            "  -password string\n"
            "    \tdatabase password. (Required)\n"
            "  -port string\n"
            "    \tdatabase server port. (default \"3306\")\n"
            "  -rfid string\n"
            "    \tKeep kvt_rfid_users table \"true\" to keep (optional for TRV 1) "
            "(default \"false\")\n"
            "  -server string\n"
            "    \tdatabase server name or IP. (Required)\n"
            "  -site string\n"
            "    \tcloud site url. (Required)\n"
            "  -username string\n"
            "    \tdatabase username. (Required)\n"
            "  -version\n"
            "    \tprint the version of egress and of the libraries it runs with, then exit\n");
}

}  // namespace
}  // namespace dialog
