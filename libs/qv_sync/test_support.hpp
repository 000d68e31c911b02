#pragma once

// Shared by the sync tests: opening the zstd payloads the encoding writes.

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <tl/expected.hpp>
#include <zstd.h>

namespace qv_sync::test {

// The text of a zstd stream of one or more frames, or the decoder's reason
// ("incomplete frame" for empty or cut input).
inline tl::expected<std::string, std::string> inflate(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return tl::unexpected(std::string("incomplete frame"));
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> ctx(ZSTD_createDCtx(), &ZSTD_freeDCtx);
  if (!ctx) return tl::unexpected(std::string("no decompression context"));
  std::string window(ZSTD_DStreamOutSize(), '\0');
  ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
  std::string out;
  std::size_t last = 0;
  for (;;) {
    ZSTD_outBuffer buf{window.data(), window.size(), 0};
    last = ZSTD_decompressStream(ctx.get(), &buf, &in);
    if (ZSTD_isError(last)) return tl::unexpected(std::string(ZSTD_getErrorName(last)));
    out.append(window.data(), buf.pos);
    if (in.pos == in.size && buf.pos < buf.size) break;
  }
  if (last != 0) return tl::unexpected(std::string("incomplete frame"));
  return out;
}

}  // namespace qv_sync::test
