// The binary buffer reader on arbitrary bytes: every structured read either
// succeeds or raises its "invalid content" error; none crashes, reads past
// the input or allocates more than the input can describe.
#include <cstdint>
#include <vector>

#include "core/KavException.h"
#include "core/KavFileBuffer.h"
#include "core/KavRawUTF8List.h"

using namespace kav;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TFileBufferReader reader;
  reader.OpenFrom(data, size);
  reader.SetMaxArrayCount(1 << 20);
  std::vector<int32_t> ints;
  std::vector<int64_t> int64s;
  std::vector<RawUTF8> texts;
  TRawUTF8List list;
  // Keep reading structures until the input is used up or refused.
  for (int step = 0; step < 64 && reader.CurrentPosition() >= 0; step++) {
    try {
      switch (reader.ReadByte() % 6) {
        case 0:
          reader.ReadVarUInt32Array(ints);
          break;
        case 1:
          reader.ReadVarUInt64Array(int64s);
          break;
        case 2:
          reader.ReadVarRawUTF8DynArray(texts);
          break;
        case 3:
          reader.ReadRawUTF8List(&list);
          break;
        case 4:
          reader.ReadRawUTF8();
          break;
        default:
          reader.ReadStream();
      }
    } catch (const EKavException&) {
      return 0;
    }
  }
  return 0;
}
