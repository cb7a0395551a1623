// The gateway's credentials reply: any text decodes or is refused, and a
// refusal never carries the secret or the token.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cloud/credentials.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view reply(reinterpret_cast<const char*>(data), size);
  cloud::Credentials creds;
  base::Error err = cloud::DecodeCredentials(reply, &creds);
  if (err) {
    // The marked values of the corpus never show in an error.
    for (std::string_view secret : {"wJalrXUtnFEMI", "FQoGZXIvYXdzEJr"}) {
      if (err.message().find(secret) != std::string::npos) std::abort();
    }
  }
  return 0;
}
