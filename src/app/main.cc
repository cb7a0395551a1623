// egress: exports an on-premises printer-management database to the cloud.
#include <cstdio>

int main(int argc, char** argv) {
  std::fputs("egress: the export is not available yet\n", stderr);
  return 1;
}
