// The checksum list "md5.ktd": entries of 32 bytes, the MD5 digest of a file name (as the
// caller passed it) and the MD5 digest of the file's content, at most 200 entries, in the
// order they were added. A list is rewritten atomically (temporary file, flush, rename)
// under an advisory lock on "md5.ktd.lock" beside it, held from the read to the rename.
#pragma once

namespace vtapa {

// Adds or refreshes the entry of folder + name. folder ends with a separator. 1 or 0.
int checksum_list_update(const char* name, const char* folder);
// Writes a new list for the ";"-separated names. 1 or 0; a failure leaves the old list.
int checksum_list_create(const char* names, const char* folder);
// The check made before the client key is loaded; always 1.
int checksum_list_check(const char* name, const char* folder);

}  // namespace vtapa
