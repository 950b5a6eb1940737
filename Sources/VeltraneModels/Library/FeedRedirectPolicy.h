#pragma once
// Which feed URLs the library keeps after redirects: expiring signed URLs (storage links whose
// query carries a time-limited signature) are never adopted, and only a chain of permanent
// redirects moves a subscription to a new address. Pure functions, safe from any thread.

#include <optional>
#include <string_view>
#include <vector>

#include "VeltraneKernel/Net/URL.h"

namespace VeltraneModels::FeedRedirectPolicy {

// Whether the query names (percent-decoded, lower-cased, values ignored) carry a signature with its
// expiry or its date: x-amz-signature with x-amz-expires or x-amz-date; x-goog-signature with
// x-goog-expires or x-goog-date; sig, se and sv together; signature and expires with key-pair-id,
// awsaccesskeyid or googleaccessid. A URL without a query is not expiring.
bool isExpiringSigned(const VeltraneKernel::URL& url);
// The same for a text, trimmed of white space and line breaks; a text that is no URL is not expiring.
bool isExpiringSigned(std::string_view text);

// The URL to adopt after the redirects from `from` to `final`, or nullopt: nothing when the chain
// ends where it began, ends at an expiring signed URL, or holds any status but 301 and 308. An
// empty chain counts as permanent.
std::optional<VeltraneKernel::URL> adoptableMove(const VeltraneKernel::URL& from, const std::vector<int>& hopStatuses,
                                                 const VeltraneKernel::URL& final);

}  // namespace VeltraneModels::FeedRedirectPolicy
