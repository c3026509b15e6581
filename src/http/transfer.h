// What a transfer needs whichever thread carries it: its libcurl handle, its options and
// callbacks, the reading of its outcome into the item, and the hand-over to the game thread.
#pragma once

#include <curl/curl.h>

#include <memory>

#include "http/curl_library.h"
#include "http/http.h"

namespace vldhook {

struct CurlEasyCleanup {
  void (*cleanup)(CURL*);
  void operator()(CURL* handle) const { cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlEasyCleanup>;

// Sets every option of `item`'s transfer on `curl`; `error` (CURL_ERROR_SIZE bytes) receives
// libcurl's reason and must live as long as the transfer.
void set_transfer_options(const CurlLibrary& api, CURL* curl, HTTPItem& item, char* error);

// Records the transfer's end in `item`: the result code, the reason when it failed (from
// `error`, the transfer's error buffer) and the status of the last response.
void finish_transfer(const CurlLibrary& api, CURL* curl, HTTPItem& item, CURLcode result,
                     const char* error);

// Marks `item` as failed before any transfer began (no handle could be made).
void fail_transfer(const CurlLibrary* api, HTTPItem& item);

// Posts a finished item to the item queue; the game thread delivers it at its next drain.
void post_finished_transfer(std::unique_ptr<HTTPItem> item);

}  // namespace vldhook
