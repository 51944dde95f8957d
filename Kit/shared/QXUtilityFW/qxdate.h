#pragma once

// Date functions on dates held as seconds since 1970, in the current calendar, time zone and locale.

#include <string>

// Date and time styles of the platform's date formatter.
enum QXDateFormatterStyle {
    kQXDateFormatterNoStyle = 0,
    kQXDateFormatterShortStyle = 1,
    kQXDateFormatterMediumStyle = 2,
    kQXDateFormatterLongStyle = 3,
    kQXDateFormatterFullStyle = 4,
};

// Calendar units.
enum QXCalendarUnit {
    kQXCalendarUnitEra = 2,
    kQXCalendarUnitYear = 4,
    kQXCalendarUnitMonth = 8,
    kQXCalendarUnitDay = 16,
    kQXCalendarUnitHour = 32,
    kQXCalendarUnitMinute = 64,
    kQXCalendarUnitSecond = 128,
    kQXCalendarUnitWeek = 256,
    kQXCalendarUnitWeekday = 512,
    kQXCalendarUnitWeekdayOrdinal = 1024,
};

// The date's text in the current locale with the two styles.
std::string formatDateWithTimeStyleDateStyle(double date, QXDateFormatterStyle timeStyle,
                                             QXDateFormatterStyle dateStyle);

// The local midnight starting that calendar day.
double dateFromYearMonthDay(int year, int month, int day);
// Whole units from date to now (positive for past dates). An unknown unit answers 16.
long unitsSinceNow(double date, int unit);
long erasSinceNow(double date);
long yearsSinceNow(double date);
long monthsSinceNow(double date);
long weeksSinceNow(double date);
long weekDaysSinceNow(double date);
long daysSinceNow(double date);
long hoursSinceNow(double date);
long minutesSinceNow(double date);
long secondsSinceNow(double date);
// Now plus interval units (any other unit counts as days).
double dateWithComponentInterval(int unit, long interval);
double dateWithMinutesFromNow(long minutes);
double dateWithHoursFromNow(long hours);
double dateWithDaysFromNow(long days);
double dateWithWeeksFromNow(long weeks);
double dateWithMonthsFromNow(long months);
double dateWithYearsFromNow(long years);
// "Today", "Yesterday", "Tomorrow", a weekday name for two to six days ago, else the short date.
std::string humanReadableRelativeDate(double date, bool withTime);

// A date from text "yyyy-MM-dd HH:mm:ss" in the default time zone; false when the text does not match.
bool dateFromISOText(const std::string& text, double* date);
