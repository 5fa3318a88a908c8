// Reading a file out of a multipart/form-data request body held whole in
// memory: the body must end with its closing boundary, so a cut-off upload is
// an error rather than a shorter file. Parts and part headers are bounded.
// Owned by the importexport package. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace velquin::importexport {

struct MultipartLimits {
  size_t maxParts = 1000;
  size_t maxHeaderBytes = 16 << 10;  // one part's header block
};

struct FormFile {
  std::string Field;
  std::string Filename;
  std::string ContentType;
  std::string_view Content;  // a view into the body passed in
};

// The first file part of `field`: a part whose Content-Disposition is
// form-data with that name and a non-empty filename (a part without one is a
// plain value, not a file). Errors: "request Content-Type isn't
// multipart/form-data", "no multipart boundary param in Content-Type",
// "multipart: ..." for a malformed body, "http: no such file" when the form
// holds no such file.
base::Result<FormFile> ReadFormFile(std::string_view contentType, std::string_view body,
                                    std::string_view field, const MultipartLimits& limits = {});

}  // namespace velquin::importexport
