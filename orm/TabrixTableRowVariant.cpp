// The row variant of a table cursor: a custom variant type whose value
// points at a TSQLTable and reads the cells of the row its cursor is on.
#include "core/KavDocVariant.h"
#include "core/KavTextWriter.h"
#include "orm/TabrixTable.h"

namespace kav {

namespace {

// Exposes the current row of a table cursor as a variant without copying any cell up front.
// SetRowVariant stores the table's address under a type code registered on first use; IntGet and
// ToJSON then ask StepRow on each call, so the same variant shows another row once the cursor has
// moved. The variant and its copies own nothing: the table must outlive them.
class TSQLTableRowVariantType final : public TKavInvokeableVariantType {
 public:
  std::string_view Name() const override { return "TSQLTableRowVariant"; }
  void Clear(TVarData& v) const override { VarInit(v); }
  void Copy(TVarData& dst, const TVarData& src, bool) const override { dst = src; }
  void CopyByValue(TVarData& dst, const TVarData& src) const override { dst = src; }

  bool IntGet(TVarData& dst, const TVarData& v, std::string_view name, bool) const override {
    const TSQLTable* table = TableOf(v);
    const int row = table ? table->StepRow() : 0;
    // Row 0 holds the field names, so data rows start at 1; a null table counts as row 0 and fails
    // too.
    if (row < 1) return false;
    const int field = table->FieldIndex(name);
    if (field < 0) return false;
    Variant value = table->GetValue(row, field);
    VarClear(dst);
    dst = value.Release();
    return true;
  }

  void ToJSON(const TVarData& v, TTextWriter& W) const override {
    const TSQLTable* table = TableOf(v);
    const int row = table ? table->StepRow() : 0;
    if (row < 1) {
      W.AddShort("null");
      return;
    }
    W.Add('{');
    for (int f = 0; f < table->FieldCount(); f++) {
      const char* name = table->Get(0, f);
      W.AddPropName(name ? std::string_view(name) : std::string_view());
      W.AddVariant(table->GetValue(row, f));
      W.Add(',');
    }
    // Each field adds a comma after itself, so the last one is taken back before the brace.
    W.CancelLastComma();
    W.Add('}');
  }

 private:
  static const TSQLTable* TableOf(const TVarData& v) {
    return static_cast<const TSQLTable*>(VarDeref(v).VPointer);
  }
};

uint16_t RowVariantCode() {
  static const uint16_t code = RegisterCustomVariantType(std::make_unique<TSQLTableRowVariantType>());
  return code;
}

}  // namespace

void SetRowVariant(Variant& v, const TSQLTable& aTable) {
  const uint16_t code = RowVariantCode();
  v.Clear();
  TVarData& d = v.Data();
  d.VType = code;
  d.VPointer = const_cast<TSQLTable*>(&aTable);
}

}  // namespace kav
