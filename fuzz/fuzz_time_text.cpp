// Time and date texts of any bytes, as configurations and configured orders hand them over:
// a time or an exception, and every time read formats back.
#include <cstdint>
#include <exception>
#include <string>

#include "QNBasic/QNDate.h"
#include "QNBasic/QNTime.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    const qn::timeval_t t = qn::timeval_t::make_time(text);
    (void)t.strftime("%Y-%m-%d %H:%M:%S");
    (void)qn::date_t(t, qn::date_t::LOCAL).nextDay(3);
  } catch (const std::exception&) {
  }
  try {
    const qn::date_t d = qn::date_t::make_date(text);
    (void)d.strftime("%Y%m%d");
  } catch (const std::exception&) {
  }
  return 0;
}
