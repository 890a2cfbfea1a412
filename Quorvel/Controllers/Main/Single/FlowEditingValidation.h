#pragma once

namespace Quorvel {

// Asked of every editing view before a request is sent or a breakpoint continues: true when the
// view holds no edit that cannot be applied; false after the view has told the user why.
class FlowEditingValidation {
public:
    virtual ~FlowEditingValidation() = default;
    virtual bool validateEditing() = 0;
};

} // namespace Quorvel
