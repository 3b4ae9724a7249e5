#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "audio/capture_provider.h"

namespace harlowmere::core::testing {

// The rules every CaptureProvider keeps, as a suite that any provider's tests
// instantiate:
//
//   INSTANTIATE_TEST_SUITE_P(Mine, CaptureProviderContract,
//                            ::testing::Values(CaptureProviderContractCase{...}),
//                            contract_case_name);
//
// Captures of all sounds must deliver chunks within a few seconds where the
// tests run (silence counts).
struct CaptureProviderContractCase {
  std::string name;
  std::function<std::shared_ptr<CaptureProvider>()> make;
  // A bundle id that no running application has: starting it must fail.
  std::string missing_bundle = "com.example.NoSuchApp";
  // The bundle id of an application that runs for the test, so the provider
  // must list it.
  std::string listed_bundle;
};

// Shows the case by its name in test listings.
inline void PrintTo(const CaptureProviderContractCase& c, std::ostream* os) { *os << c.name; }

std::string contract_case_name(const ::testing::TestParamInfo<CaptureProviderContractCase>& info);

class CaptureProviderContract : public ::testing::TestWithParam<CaptureProviderContractCase> {};

}  // namespace harlowmere::core::testing
