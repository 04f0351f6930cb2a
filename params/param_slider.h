#pragma once
// The slider side of the numeric parameters: how a value maps to a position
// between 0 and 1 and back, how many steps the slider has, and the number-only
// text the web interface shows beside it. Positions and texts that browsers
// send arrive through setFromPosition and setFromText.

#include <string>

#include "params/number_text.h"

class ParamSlider {
public:
    virtual ~ParamSlider() = default;

    virtual float position() const = 0;
    virtual float enteredPosition() const = 0;
    virtual float defaultPosition() const = 0;
    virtual float stepCount() const = 0;
    // Positions outside 0 to 1 are clamped; NaN is refused.
    virtual void setFromPosition(float position) = 0;
    virtual void keySteps(int& small, int& medium, int& large) const {
        small = 1;
        medium = 1;
        large = 10;
    }
    // The number alone, for a browser column: in that column's number area (or
    // a constant text), null past the last display name.
    virtual const char* clientValueText(int column, int nameIndex) = 0;
    // A number typed in the browser, in display units: taken only when the
    // whole text is one number of typedRange. Returns why a text was refused
    // (reported in the log too), or empty when it was taken.
    virtual std::string setFromText(const char* text) = 0;
    // The numbers setFromText takes, in the units the user reads and types.
    virtual number_text::NumberRange typedRange() const = 0;
};
