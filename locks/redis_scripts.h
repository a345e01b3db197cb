#pragma once

// The Redis side of device reservations, the same for velmora-cli and the Python module (which takes
// these texts from the extension): a lease per device under velmora:lock:DEVICE whose record carries
// its holder's random token, a fencing token counted per device, and a queue of waiters in turn.

namespace redis_scripts {

inline constexpr const char* LOCK_PREFIX = "velmora:lock:";
inline constexpr const char* FENCE_PREFIX = "velmora:fence:";
inline constexpr const char* QUEUE_PREFIX = "velmora:queue:";
inline constexpr const char* WAITER_PREFIX = "velmora:waiter:";
// Milliseconds a waiter that stopped looking stays in the queue.
inline constexpr int WAITER_ALIVE_MS = 2000;

// Takes the lease when nobody holds it and no live waiter is ahead, with the device's next fencing
// token in its record. KEYS: lock, fence, queue, the queue's ticket counter. ARGV: the record (JSON),
// the ttl in ms, the token, "wait" to join the queue ("" for a single try), the waiter key prefix, and
// how long a waiter's key lives. Waiters queue in a sorted set by ticket and keep a key of their own
// alive while they wait, so one that died is passed over once its key runs out. Returns the fence, or
// false.
inline constexpr const char* ACQUIRE = R"(
local token, alive, waiting = ARGV[3], ARGV[5] .. ARGV[3], ARGV[4] == 'wait'
if waiting then
    if not redis.call('zscore', KEYS[3], token) then
        redis.call('zadd', KEYS[3], redis.call('incr', KEYS[4]), token)
    end
    redis.call('set', alive, '1', 'PX', ARGV[6])
end
while true do
    local head = redis.call('zrange', KEYS[3], 0, 0)[1]
    if not head or head == token then break end
    if redis.call('exists', ARGV[5] .. head) == 1 then return false end
    redis.call('zrem', KEYS[3], head)
end
if redis.call('exists', KEYS[1]) == 1 then return false end
if waiting then
    redis.call('zrem', KEYS[3], token)
    redis.call('del', alive)
end
local fence = redis.call('incr', KEYS[2])
local record = cjson.decode(ARGV[1])
record['fence'] = fence
redis.call('set', KEYS[1], cjson.encode(record), 'PX', ARGV[2])
return fence
)";

// Renews or deletes the lease only while it is still ours (its record carries our token): a lease that
// expired and went to another holder stays. KEYS: lock. ARGV: the token (and the ttl in ms to renew).
#define VELMORA_REDIS_OURS                                                                                             \
    "local held = redis.call('get', KEYS[1]) "                                                                         \
    "if not held or cjson.decode(held)['token'] ~= ARGV[1] then return 0 end "
inline constexpr const char* RENEW = VELMORA_REDIS_OURS "return redis.call('pexpire', KEYS[1], ARGV[2])";
inline constexpr const char* RELEASE = VELMORA_REDIS_OURS "return redis.call('del', KEYS[1])";
#undef VELMORA_REDIS_OURS

// Leaves the queue. KEYS: queue, the waiter's key. ARGV: the token.
inline constexpr const char* LEAVE_QUEUE = "redis.call('zrem', KEYS[1], ARGV[1]) redis.call('del', KEYS[2]) return 1";

} // namespace redis_scripts
