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
// the tree is ever listed or deleted.
#pragma once

#include <string>
#include <vector>

// Today's dated intermediate folder, created when missing (UTF-8). Empty without a profile or
// when the way there crosses a link.
std::string GetTodayIntermediateFolder();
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
