// The tray lock's password as stored in gtk3ui.conf: a salted, slow hash.
#pragma once

#include <string>
#include <string_view>

namespace ostrel::gtkui {

// "pbkdf2_sha256$<iterations>$<salt hex>$<hash hex>" with a fresh random salt.
std::string hash_tray_password(std::string_view password);

// True when `entered` matches `stored`: the PBKDF2 form above, or a legacy
// 40-hex-character SHA-1 digest. Malformed stored text never matches. The
// digests are compared in constant time.
bool check_tray_password(std::string_view stored, std::string_view entered);

// True for a stored legacy SHA-1 digest, which the caller replaces by
// hash_tray_password(entered) after a successful unlock.
bool is_legacy_tray_password(std::string_view stored);

}  // namespace ostrel::gtkui
