/*
 * Keeps the help texts of the web interface in arrays indexed directly by parameter id. The
 * constructor first makes every slot empty and unpublished, then copies the static rows in through
 * set. helpFor answers from those arrays and gives null for an id outside the table, an
 * unpublished id or an empty text, so a caller has a single case to handle for "no help".
 */
#include "web/help_texts.h"

namespace web {

namespace {

// One source row for the table. The order of rows does not matter, because each is stored under
// its id; if an id appears twice, the later row wins.
struct HelpRow {
    std::int32_t id;
    // False keeps a text in the table but hides it from helpFor.
    bool published;
    const char* text;
};

// Texts are sent as they stand (UTF-8, HTML markup and entities included);
// only line feeds and double quotes are escaped on the way into the script.
const HelpRow kHelpRows[] = {
    {525, true,
     "Web interface port number.\n\nThe port number at which the web interface can be reached. To access it, go to "
     "http://ip_address_of_pc:port/\n\nSo for example, on a local pc with the web host configured at port 8080 you "
     "can use http://127.0.0.1:8080/ ."},
    {4121, true,
     "Whitelist of IP addresses for web interface access.\n\nThe IP addresses in this list can access the web "
     "interface. There are several ways to specify IP address ranges, here are some examples: 127.0.0.1 Just "
     "127.0.0.1. 192.*.*.* Any address that starts with 192. 192.0.0.0/8 Only check the first 8 bits, so any address "
     "that starts with 192. 192/8 Only check the first 8 bits, so any addres that starts with 192. 127.0.0.1, "
     "192.168.100.101 Those two addresses."},
    {9048, true,
     "Selects a WDM device to use for the MPX output. This setting is overridden and disabled when &ldquo;ASIO "
     "Output Left/1&rdquo; is set to anything other than &ldquo;No ASIO&rdquo;."},
    {153, true,
     "Controls the overall level of the MPX output. Normally this would be set such that peaks are well controlled "
     "and the pilot level is close to the setting configured in &ldquo;FM Options &gt; Stereo Generator &gt; Pilot "
     "Volume&rdquo; under the main configuration menu."},
    {10174, true,
     "Enables or disables the internal test signal generator and replaces the processed audio at the outputs with "
     "the selected test signal.Available test signals include:<ul class=\"c13 lst-kix_list_25-0 start\"><li "
     "class=\"c7 c18\">Sine</li><li class=\"c7 c18\">Smooth square</li><li class=\"c7 c18\">Square</li><li "
     "class=\"c7 c18\">400 Hz Sine</li><li class=\"c7 c18\">(various) Bessel Null</li><li class=\"c7 "
     "c18\">Sawtooth w/pause (for AM)</li><li class=\"c7 c18\">Sawtooth flat bottom (for AM)</li></ul>"},
    {10176, true,
     "Adjusts the output frequency of the selected tone. This control is applicable for sine, square, or smooth "
     "square and is ignored for other tone selections with fixed frequencies."},
    {461, true, "Enables or disables tilt correction on the FM output."},
    {462, true,
     "RC value of the first highpass filter.Tilt is often caused by a Resistor and Capacitor (RC) circuit, which "
     "acts as a highpass filter. For example, a sound card might use an RC circuit to remove DC offset from a signal. "
     "Unfortunately, this also reduces the audio quality and makes processing more difficult.The tilt correction "
     "filter inverts the effect of an RC circuit, thus restoring the original signal (except for the DC offset).This "
     "slider sets the RC value of the RC circuit to be inverted."},
    {5256, true,
     "Enables Highs correction.\n\nSome sound cards have a lowpass filter that affects the highest frequencies that "
     "are needed for FM (the stereo/RDS area). This checkbox enables compensation for that."},
    {5257, true,
     "Highs correction value.\n\nSee High frequency dropoff. To properly set up this value, a good quality analyser "
     "is needed - many analyzers aren't completely flat themselves and are not suitable, in those cases it's "
     "probably safer to just stick with what the sound card does."},
    {5349, true,
     "Encodes the stream to make it hard for external parties to take over the stream.\n\n(We say \"make it hard\" "
     "because in the end, anything can be hacked)."},
    {5350, true,
     "Hash code used for encoding the stream.\n\nThis code must be the same on the encoder and all decoders.\n\nIn "
     "general it's a bad idea to show this code... But: You need it if you ever want to add an extra decoder to your "
     "stream. And if someone has access to this interface, they can interfere with everything already."},
    {11284, true,
     "Enables entering a password, which is transcoded to a hash.\n\nYou can enter a password here, which is hashed "
     "and put in Active hash."},
    {11285, true, "Hashes the password."},
    {11286, true, "You can enter a hash code here, to be put in Active hash."},
    {11287, true, "Activate the hash code."},
    // Published without a text: the version read-out shows no help.
    {11078, true, ""},
};

}  // namespace

// Fills the table in two passes, defaults first and rows second; the other way round, the defaults
// would wipe out the rows.
HelpTextTable::HelpTextTable() {
    // An empty string instead of null in every slot lets helpFor look at the first character
    // without a null test.
    texts_.fill("");
    published_.fill(0);
    for (const HelpRow& row : kHelpRows) set(row.id, row.published, row.text);
}

// Stores one row, replacing whatever the slot held. The id is used as an index without a test, so
// a new row needs an id from 0 to below kIdLimit.
void HelpTextTable::set(std::int32_t id, bool published, const char* text) {
    const auto slot = static_cast<std::size_t>(id);
    // Only the pointer is stored, so the text must live as long as the table. The rows pass string
    // literals, which last for the whole program.
    texts_[slot] = text;
    published_[slot] = published ? 1 : 0;
}

// Looks a text up in constant time and hands out the stored pointer, which the caller must not
// free. For example, 461 returns the tilt correction text, while 460 has no row and returns null.
const char* HelpTextTable::helpFor(std::int32_t id) const {
    // The unsigned cast lets one comparison reject both ends: -1 becomes 4294967295 and fails the
    // limit test like any id that is too large.
    const auto slot = static_cast<std::uint32_t>(id);
    if (slot >= static_cast<std::uint32_t>(kIdLimit)) return nullptr;
    // The range test above has to come first, since both arrays are indexed here. Id 11078 is
    // published with an empty text, so it ends here with null, just like an id without a row.
    if (published_[slot] == 0 || texts_[slot][0] == '\0') return nullptr;
    return texts_[slot];
}

}  // namespace web
