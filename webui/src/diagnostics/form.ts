// The support submission form: limits in Unicode code points, the e-mail's form, and the body
// with empty fields left out.
export const TITLE_MAX = 200;
export const EMAIL_MAX = 254;
export const TEXT_MAX = 20_000;

export function codePoints(text: string): number {
  return Array.from(text).length;
}

const EMAIL = /^[^\s@<>]+@[^\s@<>]+$/u;

export interface SupportForm {
  title: string;
  customerEmail: string;
  text: string;
}

export type FormProblem = "title_too_long" | "email_too_long" | "email_invalid" | "text_too_long";

export function formProblems(form: SupportForm): FormProblem[] {
  const problems: FormProblem[] = [];
  const title = form.title.trim();
  const email = form.customerEmail.trim();
  if (codePoints(title) > TITLE_MAX) problems.push("title_too_long");
  if (codePoints(email) > EMAIL_MAX) problems.push("email_too_long");
  if (email !== "" && !EMAIL.test(email)) problems.push("email_invalid");
  if (codePoints(form.text) > TEXT_MAX) problems.push("text_too_long");
  return problems;
}

export function supportBody(form: SupportForm): Partial<SupportForm> {
  const body: Partial<SupportForm> = {};
  const title = form.title.trim();
  const email = form.customerEmail.trim();
  if (title) body.title = title;
  if (email) body.customerEmail = email;
  if (form.text) body.text = form.text;
  return body;
}
