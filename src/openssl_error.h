// The error OpenSSL queued for the call that just failed, as an error value.
#pragma once

#include <openssl/err.h>

#include <string>
#include <string_view>

#include "error.h"

namespace kavor {

// The oldest queued OpenSSL error (the queue is emptied), as the cause of `what`.
inline Error openssl_error(std::string_view what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  char text[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  return Error(text).context(std::string(what));
}

}  // namespace kavor
