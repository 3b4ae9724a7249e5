/*
 * Runs the provider contract suite against FakeCaptureProvider with its default script. That
 * script's app list includes the bundle this case expects to be listed.
 */
#include "fake_capture_provider.h"

#include "capture_provider_contract.h"

namespace harlowmere::core::testing {
namespace {

INSTANTIATE_TEST_SUITE_P(Fake, CaptureProviderContract,
                         ::testing::Values(CaptureProviderContractCase{
                             "Fake", [] { return std::make_shared<FakeCaptureProvider>(); },
                             "com.example.NoSuchApp", "com.example.TonePlayer"}),
                         contract_case_name);

}  // namespace
}  // namespace harlowmere::core::testing
