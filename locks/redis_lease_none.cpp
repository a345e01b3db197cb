#include "redis_lease.h"

// A build without hiredis (Windows, or a Linux machine without libhiredis-dev): Redis lock URLs are
// refused saying so.

struct RedisLease::Server {};

bool RedisLease::available()
{
    return false;
}

std::unique_ptr<RedisLease> RedisLease::acquire(const std::string& url, const std::string&, const std::string&,
                                                std::chrono::milliseconds, std::string* error, const WaitReport&,
                                                std::chrono::milliseconds, std::chrono::milliseconds)
{
    *error = "this velmora-cli was built without Redis (hiredis), so it cannot hold devices at " + url +
             ": use a file:DIR lock";
    return nullptr;
}

RedisLease::~RedisLease() = default;

void RedisLease::setOnLost(std::function<void()>) {}

bool RedisLease::check()
{
    return false;
}

bool RedisLease::lost() const
{
    return false;
}

std::string RedisLease::lostMessage() const
{
    return {};
}
