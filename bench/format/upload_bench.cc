// upload_bench: the upload path alone. Puts COUNT objects of SIZE bytes
// through egress's S3 uploader (SigV4 signing, checksums, multipart above
// 5 MiB) from THREADS threads into an endpoint, normally bench's S3 sink, and
// prints the MB/s and the CPU seconds the uploader spent per GB.
//
//   upload_bench --endpoint URL [--size BYTES] [--count N] [--threads N]
//                [--bucket NAME] [--prefix KEY_PREFIX]
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cloud/s3_uploader.h"

namespace {

double CPUSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

[[noreturn]] void Usage() {
  std::fprintf(stderr,
               "usage: upload_bench --endpoint URL [--size BYTES] [--count N] [--threads N]\n"
               "                    [--bucket NAME] [--prefix KEY_PREFIX]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::string endpoint, bucket = "egress-test", prefix = "upload-bench/";
  size_t size = 16 << 20;
  int count = 32, threads = 2;
  for (int i = 1; i < argc; i++) {
    std::string flag = argv[i];
    if (i + 1 >= argc) Usage();
    std::string value = argv[++i];
    if (flag == "--endpoint") {
      endpoint = value;
    } else if (flag == "--size") {
      size = std::strtoull(value.c_str(), nullptr, 10);
    } else if (flag == "--count") {
      count = std::atoi(value.c_str());
    } else if (flag == "--threads") {
      threads = std::atoi(value.c_str());
    } else if (flag == "--bucket") {
      bucket = value;
    } else if (flag == "--prefix") {
      prefix = value;
    } else {
      Usage();
    }
  }
  if (endpoint.empty() || size == 0 || count <= 0 || threads <= 0) Usage();

  cloud::S3Options options;
  options.access_key_id = "BENCH";
  options.secret_access_key = "bench-secret";
  options.session_token = "bench-token";
  options.region = "us-east-1";
  options.endpoint = endpoint;
  std::shared_ptr<cloud::S3UploadAPI> uploader;
  if (base::Error err = cloud::NewS3Uploader(options, &uploader)) {
    std::fprintf(stderr, "upload_bench: %s\n", err.message().c_str());
    return 1;
  }

  // CSV-like bytes, the same for every object.
  std::string body(size, 'x');
  for (size_t i = 0; i < size; i++) body[i] = static_cast<char>('0' + i * 7 % 43);

  std::atomic<int> next{0};
  std::atomic<int> failures{0};
  const double cpu0 = CPUSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; t++) {
    workers.emplace_back([&] {
      for (int i = next++; i < count; i = next++) {
        cloud::PutObjectInput input{bucket, prefix + "part_" + std::to_string(i) + ".csv", body};
        if (base::Error err = uploader->Upload(input)) {
          if (failures++ == 0) std::fprintf(stderr, "upload_bench: %s\n", err.message().c_str());
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = CPUSeconds() - cpu0;
  const double bytes = static_cast<double>(size) * count;
  std::printf(
      "upload_bench: %d objects of %zu bytes, %d threads: %.2f s, %.1f MB/s, "
      "%.2f CPU s per GB%s\n",
      count, size, threads, wall, bytes / wall / 1e6, cpu / (bytes / 1e9),
      failures ? " (FAILURES)" : "");
  return failures ? 1 : 0;
}
