/*
 * Makes HTTP clients around a timeout in seconds, 15 for the default one; withoutTimeout sets it
 * to 0 on a copy only.
 */
#include "launcher/http.h"
struct HttpClient::Shared {};
HttpClient::HttpClient(long t) : timeoutSeconds_(t) {}
HttpClient HttpClient::withoutTimeout() const { HttpClient c = *this; c.timeoutSeconds_ = 0; return c; }
Result<> HttpClient::get(const std::string&, const std::vector<std::string>&, const OnResponse&, const OnData&) const { return fail("not implemented"); }
HttpClient defaultClient() { return HttpClient(15); }
