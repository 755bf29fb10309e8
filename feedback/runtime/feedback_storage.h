// The feedback tree below the player data folder and its retention:
//
//   .feedback.cfg                     port file
//   FeedbackData\                     root of the tree
//     FeedbackData<date>-<n>.txt      daily summary files, kept 7 days after their creation day
//     Intermediate\<dd-mm-yyyy>\      one folder per local date, removed once empty and past
//       <uuid>                        one intermediate file per player connection
//
// Nothing here follows a symbolic link or junction: a link inside the tree is deleted as a link
// and never entered, a link on the way to the tree stops every operation, and nothing outside
// the tree is ever listed or deleted. Every operation works in folders held from the profile
// down (held_path.h), so a folder swapped for a link while it runs changes nothing either.
#pragma once

#include <memory>
#include <string>
#include <vector>

// Today's dated intermediate folder, created when missing (UTF-8), and held until the date
// changes, so that files created in it by path land in the folder that was checked. Empty
// without a profile or when the way there crosses a link: never a path to create files in.
std::string GetTodayIntermediateFolder();
// Lets go of today's folder (before the tree is deleted).
void ReleaseTodayIntermediateFolder();
// Full paths of the files in the dated folders of past days (runs the clean-up first). Files of
// today's folder are never listed.
std::vector<std::string> ListIntermediateFiles(const std::string& intermediate_folder);
// Deletes daily summary files more than seven days after the UTC midnight that began their
// creation day, and removes empty dated folders other than today's.
void CleanUpFeedbackData();
// Removes the whole FeedbackData tree (a link in its place goes as a link) and the port file.
void DeleteAllFeedbackData();
// The same for every user profile on the machine and every application-data layout, for the
// install and uninstall commands, which run without a logged-on user to ask.
void DeleteFeedbackDataOfEveryProfile();
// Names (not paths) in FeedbackData that begin with "FeedbackData", in enumeration order.
std::vector<std::string> ListDailySummaryFiles();
// Holds a folder of the tree and every folder from the profile down to it while the result
// lives; null when that cannot be done safely (held_path.h).
std::shared_ptr<void> HoldFeedbackFolder(const std::string& folder);
