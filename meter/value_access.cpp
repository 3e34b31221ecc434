/*
 * Answers a request for a single value with std::out_of_range in each case; the text tells data
 * not ready, data out of date and an unsupported variable apart.
 */
#include <boost/date_time/posix_time/posix_time.hpp>
#include <stdexcept>

#include "meter/kovrin.h"

namespace {
constexpr int64_t kStaleAfterSeconds = 60;
}

float Kovrin::Get_Value(unsigned, const std::string&) const {
    if (!data_ready) throw std::out_of_range("数据未就绪");
    const auto now = boost::posix_time::second_clock::local_time();
    const int64_t elapsed = (now - last_update).total_seconds();
    // Whole seconds are compared: an age of 60 still passes, 61 is out of date.
    if (elapsed > kStaleAfterSeconds) throw std::out_of_range("数据已超时");
    throw std::out_of_range("不支持变量");
}
