# Writes OUTPUT: a C++ source holding the bytes of INPUT as the embedded blob
# NAME, registered while static objects are built (see tabrix_embed_resource).
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n    " bytes "${bytes}")
file(WRITE ${OUTPUT}.new
"// Generated from ${INPUT}: do not edit.
#include \"core/KavResources.h\"

namespace {
const unsigned char kData[] = {
    ${bytes}0};
const kav::TResourceRegistration kRegistration(
    \"${NAME}\", std::string_view(reinterpret_cast<const char*>(kData), ${size}));
}  // namespace
")
configure_file(${OUTPUT}.new ${OUTPUT} COPYONLY)
