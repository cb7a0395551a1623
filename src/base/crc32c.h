// CRC-32C (Castagnoli, polynomial 0x1EDC6F41 reflected), the checksum of
// iSCSI and of S3's x-amz-checksum-crc32c.
#ifndef EGRESS_BASE_CRC32C_H_
#define EGRESS_BASE_CRC32C_H_

#include <cstdint>
#include <string_view>

namespace base {

// The CRC-32C of |data|, continuing |crc|, the value of the bytes before it
// (0 for none): Crc32c(b, Crc32c(a)) == Crc32c(a + b). Uses carry-less
// multiplication (pclmulqdq) and the crc32 instruction (SSE 4.2) where the
// processor has them, chosen when first called; else tables.
uint32_t Crc32c(std::string_view data, uint32_t crc = 0);

// The same by tables alone, whatever the processor: for tests.
uint32_t Crc32cPortable(std::string_view data, uint32_t crc = 0);

}  // namespace base

#endif  // EGRESS_BASE_CRC32C_H_
