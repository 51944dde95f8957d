/*
 * Formats, reads and shifts dates held as double seconds since 1970, with ICU doing the calendar
 * work. Seconds become ICU's milliseconds on the way in and are divided back on the way out. The
 * helpers in the unnamed namespace build a fresh calendar or formatter for each call, so the
 * functions here share no state beyond ICU's defaults and the platform clock. The "since now" and
 * "from now" functions are thin wrappers that pass one unit to unitsSinceNow or
 * dateWithComponentInterval. Day arithmetic goes through calendar fields rather than 86400-second
 * steps, so days with a clock change still come out right.
 */
#include "Kit/shared/QXUtilityFW/qxdate.h"

#include <memory>

#include <unicode/calendar.h>
#include <unicode/datefmt.h>
#include <unicode/dtfmtsym.h>
#include <unicode/gregocal.h>
#include <unicode/smpdtfmt.h>
#include <unicode/unistr.h>

#include "platform/foundation/clock.h"

namespace {

icu::DateFormat::EStyle icuStyle(QXDateFormatterStyle style) {
    switch (style) {
    case kQXDateFormatterShortStyle: return icu::DateFormat::kShort;
    case kQXDateFormatterMediumStyle: return icu::DateFormat::kMedium;
    case kQXDateFormatterLongStyle: return icu::DateFormat::kLong;
    case kQXDateFormatterFullStyle: return icu::DateFormat::kFull;
    default: return icu::DateFormat::kNone;
    }
}

// ICU counts milliseconds as a double, so 1.5 seconds becomes 1500 and fractions of a second
// survive the trip both ways.
UDate toUDate(double seconds) { return seconds * 1000.0; }
double fromUDate(UDate date) { return date / 1000.0; }

std::string toUTF8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// Gives the empty string when ICU can supply no formatter for the default locale.
std::string format(double date, QXDateFormatterStyle timeStyle, QXDateFormatterStyle dateStyle) {
    // ICU takes the date style first and the time style second, the reverse of this function's own
    // parameters.
    std::unique_ptr<icu::DateFormat> formatter(
        icu::DateFormat::createDateTimeInstance(icuStyle(dateStyle), icuStyle(timeStyle), icu::Locale::getDefault()));
    if (!formatter)
        return {};
    icu::UnicodeString text;
    formatter->format(toUDate(date), text);
    return toUTF8(text);
}

// Null means ICU could not build or set the calendar. Callers must test for it, and each has its
// own fallback: startOfDay answers its input, unitsSinceNow 0, dateWithComponentInterval the
// current time.
std::unique_ptr<icu::Calendar> calendarAt(double date) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Calendar> calendar(icu::Calendar::createInstance(status));
    if (U_FAILURE(status) || !calendar)
        return nullptr;
    calendar->setTime(toUDate(date), status);
    return U_FAILURE(status) ? nullptr : std::move(calendar);
}

// Matches one whole unit value, not a set of flags: year and month combined (4 + 8 = 12) is
// unknown. On false the field is left unwritten, so the caller must not read it before assigning
// one.
bool calendarField(int unit, UCalendarDateFields* field) {
    switch (unit) {
    case kQXCalendarUnitEra: *field = UCAL_ERA; return true;
    case kQXCalendarUnitYear: *field = UCAL_YEAR; return true;
    case kQXCalendarUnitMonth: *field = UCAL_MONTH; return true;
    case kQXCalendarUnitDay: *field = UCAL_DATE; return true;
    case kQXCalendarUnitHour: *field = UCAL_HOUR_OF_DAY; return true;
    case kQXCalendarUnitMinute: *field = UCAL_MINUTE; return true;
    case kQXCalendarUnitSecond: *field = UCAL_SECOND; return true;
    case kQXCalendarUnitWeek: *field = UCAL_WEEK_OF_YEAR; return true;
    case kQXCalendarUnitWeekday: *field = UCAL_DAY_OF_WEEK; return true;
    case kQXCalendarUnitWeekdayOrdinal: *field = UCAL_DAY_OF_WEEK_IN_MONTH; return true;
    default: return false;
    }
}

// Finds the local midnight of the date's calendar day, moved by shiftDays. If ICU fails, the date
// comes back unchanged.
double startOfDay(double date, int shiftDays) {
    auto calendar = calendarAt(date);
    if (!calendar)
        return date;
    UErrorCode status = U_ZERO_ERROR;
    int year = calendar->get(UCAL_YEAR, status);
    int month = calendar->get(UCAL_MONTH, status);
    int day = calendar->get(UCAL_DATE, status);
    // Clearing also drops the milliseconds, which set() does not touch. Without it, two moments of
    // one day could give different results, and humanReadableRelativeDate compares these results
    // for equality.
    calendar->clear();
    // The calendar is lenient by default, so a day outside the month rolls over: 1 March with a
    // shift of -1 asks for day 0 of March, which is the last day of February.
    calendar->set(year, month, day + shiftDays, 0, 0, 0);
    UDate result = calendar->getTime(status);
    return U_FAILURE(status) ? date : fromUDate(result);
}

} // namespace

std::string formatDateWithTimeStyleDateStyle(double date, QXDateFormatterStyle timeStyle,
                                             QXDateFormatterStyle dateStyle) {
    return format(date, timeStyle, dateStyle);
}

double dateFromYearMonthDay(int year, int month, int day) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Calendar> calendar(icu::Calendar::createInstance(status));
    if (U_FAILURE(status) || !calendar)
        return 0;
    // A new calendar starts at the current moment. Clearing it keeps the present milliseconds out
    // of the midnight computed below.
    calendar->clear();
    // ICU numbers months from 0, so March, given as 3, is passed as 2.
    calendar->set(year, month - 1, day, 0, 0, 0);
    return fromUDate(calendar->getTime(status));
}

long unitsSinceNow(double date, int unit) {
    UCalendarDateFields field;
    if (!calendarField(unit, &field))
        return 16;
    // Weekdays count as days, week ordinals as weeks: the difference in that field alone.
    if (field == UCAL_DAY_OF_WEEK)
        field = UCAL_DATE;
    if (field == UCAL_DAY_OF_WEEK_IN_MONTH)
        field = UCAL_WEEK_OF_YEAR;
    auto calendar = calendarAt(date);
    if (!calendar)
        return 0;
    UErrorCode status = U_ZERO_ERROR;
    // ICU steps from the calendar's date towards now and counts the full units that fit: five
    // hours and ten seconds ago gives 5 hours, and two minutes ahead gives -2 minutes.
    long difference = calendar->fieldDifference(toUDate(platform::Clock::currentTime()), field, status);
    return U_FAILURE(status) ? 0 : difference;
}

long erasSinceNow(double date) { return unitsSinceNow(date, kQXCalendarUnitEra); }
long yearsSinceNow(double date) { return unitsSinceNow(date, kQXCalendarUnitYear); }
long monthsSinceNow(double date) { return unitsSinceNow(date, kQXCalendarUnitMonth); }
long weeksSinceNow(double date) { return unitsSinceNow(date, kQXCalendarUnitWeek); }
long weekDaysSinceNow(double date) { return unitsSinceNow(date, kQXCalendarUnitWeekday); }
long daysSinceNow(double date) { return unitsSinceNow(date, kQXCalendarUnitDay); }
long hoursSinceNow(double date) { return unitsSinceNow(date, kQXCalendarUnitHour); }
long minutesSinceNow(double date) { return unitsSinceNow(date, kQXCalendarUnitMinute); }
long secondsSinceNow(double date) { return unitsSinceNow(date, kQXCalendarUnitSecond); }

double dateWithComponentInterval(int unit, long interval) {
    double now = platform::Clock::currentTime();
    UCalendarDateFields field;
    // The order of the test matters: for an unknown unit calendarField leaves field unset, and ||
    // then skips the comparison that would read it. A weekday ordinal is turned into days here,
    // whereas unitsSinceNow counts it in weeks.
    if (!calendarField(unit, &field) || field == UCAL_DAY_OF_WEEK_IN_MONTH)
        field = UCAL_DATE;
    if (field == UCAL_DAY_OF_WEEK)
        field = UCAL_DATE;
    auto calendar = calendarAt(now);
    if (!calendar)
        return now;
    UErrorCode status = U_ZERO_ERROR;
    // ICU's add() carries into larger fields and pins the day to the month's length, so one month
    // after 31 January is the last day of February.
    calendar->add(field, static_cast<int32_t>(interval), status);
    UDate result = calendar->getTime(status);
    return U_FAILURE(status) ? now : fromUDate(result);
}

double dateWithMinutesFromNow(long minutes) { return dateWithComponentInterval(kQXCalendarUnitMinute, minutes); }
double dateWithHoursFromNow(long hours) { return dateWithComponentInterval(kQXCalendarUnitHour, hours); }
double dateWithDaysFromNow(long days) { return dateWithComponentInterval(kQXCalendarUnitDay, days); }
double dateWithWeeksFromNow(long weeks) { return dateWithComponentInterval(kQXCalendarUnitWeek, weeks); }
double dateWithMonthsFromNow(long months) { return dateWithComponentInterval(kQXCalendarUnitMonth, months); }
double dateWithYearsFromNow(long years) { return dateWithComponentInterval(kQXCalendarUnitYear, years); }

std::string humanReadableRelativeDate(double date, bool withTime) {
    double day = startOfDay(date, 0);
    double today = platform::Clock::currentTime();
    // Uses the original date, not its midnight, so the real time of day is shown.
    auto timeAlone = [&] { return format(date, kQXDateFormatterShortStyle, kQXDateFormatterNoStyle); };
    // Tries tomorrow, today and the six days before. Seven days ago would carry today's weekday
    // name, so it is left to the short date at the end, as is anything beyond tomorrow.
    for (int n : {1, 0, -1, -2, -3, -4, -5, -6}) {
        double candidate = startOfDay(today, n);
        // Exact comparison of doubles works because both sides are midnights computed by
        // startOfDay in the same way.
        if (candidate != day)
            continue;
        if (n == 1)
            return withTime ? "Tomorrow " + timeAlone() : "Tomorrow";
        // With the time wanted, a date of today is shown as the bare time, without the word.
        if (n == 0)
            return withTime ? timeAlone() : "Today";
        if (n == -1)
            return withTime ? "Yesterday " + timeAlone() : "Yesterday";
        UErrorCode status = U_ZERO_ERROR;
        icu::DateFormatSymbols symbols(icu::Locale::getDefault(), status);
        int32_t count = 0;
        const icu::UnicodeString* names = symbols.getWeekdays(count);
        auto calendar = calendarAt(candidate);
        std::string name;
        if (calendar && names) {
            int weekday = calendar->get(UCAL_DAY_OF_WEEK, status); // 1 = Sunday
            if (weekday >= 0 && weekday < count)
                name = toUTF8(names[weekday]); // ICU's table starts with an empty entry, so 1 is Sunday
        }
        return withTime ? name + " " + timeAlone() : name;
    }
    return format(date, withTime ? kQXDateFormatterShortStyle : kQXDateFormatterNoStyle, kQXDateFormatterShortStyle);
}

bool dateFromISOText(const std::string& text, double* date) {
    // Strict layout first: a four-digit year and two digits for each other field.
    static const char layout[] = "dddd-dd-dd dd:dd:dd";
    if (text.size() != sizeof layout - 1)
        return false;
    // Checks the shape only: a digit wherever the layout has d, otherwise the very same character.
    // "2013-04-05 25:30:00" passes here and is refused by the parser below.
    for (std::size_t i = 0; i < text.size(); ++i) {
        bool digit = text[i] >= '0' && text[i] <= '9';
        if (layout[i] == 'd' ? !digit : text[i] != layout[i])
            return false;
    }
    UErrorCode status = U_ZERO_ERROR;
    icu::SimpleDateFormat formatter(icu::UnicodeString("yyyy-MM-dd HH:mm:ss"), icu::Locale::getDefault(), status);
    if (U_FAILURE(status))
        return false;
    // A lenient parser would roll hour 25 over into the next day instead of refusing it.
    formatter.setLenient(false);
    icu::ParsePosition position(0);
    UDate parsed = formatter.parse(icu::UnicodeString::fromUTF8(text), position);
    // The parse counts only if it consumed the whole text. Comparing with the byte count is valid
    // because the layout check let through ASCII alone, one UTF-16 unit per byte.
    if (position.getIndex() != static_cast<int32_t>(text.size()) || position.getErrorIndex() >= 0)
        return false;
    // A null date pointer turns the call into a mere check. On every failing path the caller's
    // value stays untouched.
    if (date)
        *date = fromUDate(parsed);
    return true;
}
