// A cloud instance, and the calls to its migration gateway.
#ifndef EGRESS_CLOUD_URI_H_
#define EGRESS_CLOUD_URI_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace cloud {

struct URI {
  std::string URL;
  std::string Domain;
  std::string Key;
  std::string Site;
  std::string Scheme;
  std::string Stack;

  // Parses URL, verifies Key with the gateway (installing the temporary
  // storage credentials) and stores the instance as Customer. Logs why when
  // it returns false.
  bool Verify();

  // Internal to client, public for tests.
  bool parseURL();
  bool credentials() const;
  base::Error call(std::string_view method, std::string_view route, std::string_view body,
                   std::string* response) const;
};

// The verified instance. Written once by a successful Verify (before any
// worker exists), read afterwards.
const URI& Customer();
void SetCustomerForTesting(const URI& uri);

// The gateway notices, sent for Customer.
base::Error Start();
base::Error Finish(std::string_view schema_script);
void Fail(std::string_view reason);

}  // namespace cloud

#endif  // EGRESS_CLOUD_URI_H_
