#ifndef FITSWEEP_INTERNAL_SERVICES_PROMPT_H_
#define FITSWEEP_INTERNAL_SERVICES_PROMPT_H_

#include <map>
#include <string>
#include <string_view>

namespace services {

// The system message sent before every prompt.
inline constexpr std::string_view kSystemMessage =
    "You are an expert HR assistant specializing in job application analysis. "
    "You help candidates determine if they should apply for specific positions "
    "based on their CV and the job requirements. Always respond in valid JSON "
    "format.";

// The user prompt. Its three placeholders, each a '%' and a letter, take in
// order the CV, the description and the criteria. The model is asked for exactly
// the JSON form that the verdict is decoded from, so the wording is kept as
// it is, typos included.
inline constexpr std::string_view kUserPromptTemplate =
    "Analyze the following CV against the job description and criteria, then "
    "provide a recommendation following the schema below.\n"
    "\t\t1) If there are missing skills, try to guess if they still match "
    "based on similar skills or experience in the cv.\n"
    "\t\tfor example: Javascript is mentioned in the cv, but the job requires "
    "Vanilla js, since they are the same thing, it should be included in the "
    "matching skills.\n"
    "\n"
    "\t\t2) The job shouldn't require any language skills, preferbly only "
    "english.\n"
    "\n"
    "\t\t3) The job should be remote, or provide relocation to the country.\n"
    "\tCV:\n"
    "\t%s\n"
    "\t\n"
    "\tJob Description:\n"
    "\t%s\n"
    "\t\n"
    "\tJob Criteria (key-value):\n"
    "\t%v\n"
    "\t\n"
    "\tOUTPUT REQUIREMENTS:\n"
    "\t- Return ONLY a single valid JSON object, no markdown, no backticks, no "
    "superflous characters so i can parse it.\n"
    "\t- Do NOT include any markdown, code fences, backticks, or any "
    "additional text.\n"
    "\t- Use this exact schema and key names:\n"
    "\t{\n"
    "\t  \"recommendation\": \"apply\" | \"do_not_apply\",\n"
    "\t  \"confidence_score\": number,  // integer 0-100\n"
    "\t  \"matching_skills\": [string],\n"
    "\t  \"missing_skills\": [string],\n"
    "\t  \"experience_match\": \"excellent\" | \"good\" | \"fair\" | "
    "\"poor\",\n"
    "\t  \"summary\": string,\n"
    "\t  \"improvement_suggestions\": [string]\n"
    "\t}";

// The criteria as "map[k1:v1 k2:v2]": keys in ascending byte order, keys and
// values unquoted and unescaped; "map[]" when there are none.
std::string FormatCriteria(const std::map<std::string, std::string>& criteria);

// kUserPromptTemplate with `cv` and `description` inserted byte for byte and
// the criteria formatted by FormatCriteria.
std::string BuildUserPrompt(std::string_view cv, std::string_view description,
                            const std::map<std::string, std::string>& criteria);

}  // namespace services

#endif  // FITSWEEP_INTERNAL_SERVICES_PROMPT_H_
