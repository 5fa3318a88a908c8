// A Postman collection upload read straight from its text into the records,
// without the JSON document in between: a large collection's document costs
// more to build than everything else the import does before it writes. It
// reads the shapes files mostly have and gives, for those, exactly the records
// ReadPostmanCollectionDocument(ParseUploadJSON(bytes)) gives; for anything
// else (an error of any kind, a file that may be an environment, ill-formed
// UTF-8, a value only the document reads) it gives nothing, and the caller
// takes the full reader, which reads it or says why not. Owned by the
// importexport package. Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string_view>

#include "internal/import_export/postman.hpp"

namespace velquin::importexport {

// The records of the upload, or nothing when the full reader must decide.
// A request's `URL` holds the text URLText would make of it whenever that
// text is plain (a text, or an object with a `raw` text and no path
// variables); otherwise the value itself.
std::optional<PostmanCollection> ReadPostmanCollectionText(std::string_view bytes);

}  // namespace velquin::importexport
