/*
 * Builds parameter headers that point at the fixture's own owner and texts, so the fixture must
 * outlive them.
 */
#include "params/support/param_fixture.h"

namespace paramtest {

ParamHeader ParamFixture::header(std::int32_t id, const char* name1, const char* name2, const char* name3) {
    ParamHeader h;
    h.owner = &owner;
    h.texts = &texts;
    h.id = id;
    h.names = makeNameList(name1, name2, name3);
    return h;
}

}  // namespace paramtest
