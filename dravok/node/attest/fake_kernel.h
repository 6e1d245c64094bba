// A test stand-in for the kernel's configfs-tsm report entry (shared by the tests of
// this folder).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>
#include <thread>

#include "base/files.h"
#include "testing/attest/forge.h"

namespace node_attest::testing {

namespace fs = std::filesystem;

// Plays the kernel's part in a report entry: the provider and auxiliary blob files, and
// an outblob FIFO that yields a report built from what was written to inblob.
class FakeKernel {
 public:
  enum class Report { kSNP, kTDX };
  FakeKernel(std::string provider, base::Bytes aux, Report report)
      : provider_(std::move(provider)), aux_(std::move(aux)), report_(report) {}
  ~FakeKernel() {
    if (feeder_.joinable()) feeder_.join();
  }

  void operator()(const fs::path& entry) {
    if (feeder_.joinable()) feeder_.join();
    entry_ = entry;
    ASSERT_TRUE(base::WriteFileAtomic(entry / "provider", provider_));
    ASSERT_TRUE(base::WriteFileAtomic(entry / "auxblob", base::AsString(aux_)));
    ASSERT_EQ(::mkfifo((entry / "outblob").c_str(), 0600), 0);
    feeder_ = std::thread([this, entry] {
      // Opening the FIFO waits for the reader, which comes after inblob was written.
      int fd = ::open((entry / "outblob").c_str(), O_WRONLY);
      if (fd < 0) return;
      auto in = base::ReadFile(entry / "inblob");
      std::array<uint8_t, 64> data{};
      if (in && in->size() == 64) std::copy(in->begin(), in->end(), data.begin());
      base::Bytes out;
      if (report_ == Report::kSNP) {
        out = attestforge::ValidSNPReport(data).Build();
        attestforge::SignSNP(out, attestforge::SNP().vcek_key.get());
      } else {
        out = attestforge::ValidTDXQuote(data).Build();
      }
      [[maybe_unused]] auto n = ::write(fd, out.data(), out.size());
      ::close(fd);
    });
  }
  const fs::path& entry() const { return entry_; }

 private:
  std::string provider_;
  base::Bytes aux_;
  Report report_;
  fs::path entry_;
  std::thread feeder_;
};

}  // namespace node_attest::testing
