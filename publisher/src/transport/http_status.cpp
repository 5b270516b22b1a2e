/*
 * Words the reason for a failure: a positive status gets its number and, if the table has one, its
 * phrase; otherwise the error text stands in.
 */
#include "transport/http_status.h"

namespace korimbel::http {
namespace {

// Null marks a code outside the table, so the caller has to test the result before appending it.
const char* phrase(long status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 413:
      return "Content Too Large";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Content";
    case 423:
      return "Locked";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 507:
      return "Insufficient Storage";
    default:
      return nullptr;
  }
}

}  // namespace

std::string status_in_words(long status) {
  std::string text = "HTTP " + std::to_string(status);
  if (const char* words = phrase(status)) text += std::string(" ") + words;
  return text;
}

// A positive status wins over a non-empty error: 503 gives "HTTP 503 Service Unavailable" whatever
// the error says. Zero and negative values count as no answer.
std::string failure_reason(long status, const std::string& error) {
  if (status > 0) return status_in_words(status);
  return error.empty() ? "no answer" : error;
}

}  // namespace korimbel::http
